// Sexual-selection models: FemSexSelParam, MaleSexSelParam, TwoSexSelSexSelParam.
#pragma once
