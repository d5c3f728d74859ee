// Statistics of continuous traits: avesamplevar, correlJpsixy.
#pragma once
