// Reader of the user-model file (ReadUserModels).
#pragma once
