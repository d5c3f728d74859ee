// The engine's generic routines in one include: text helpers and logs, the
// mating table and its readers, the report writers, the special functions, the
// statistics of continuous traits, the model routines, the bounded simplex and
// the resampling tests.
#pragma once

#include "celllist.h"
#include "continuous.h"
#include "kvx_assert.h"
#include "likelihood.h"
#include "matingtable.h"
#include "models.h"
#include "phenotype_classes.h"
#include "process_state.h"
#include "records.h"
#include "reports.h"
#include "resampling.h"
#include "sexsel.h"
#include "simplex.h"
#include "special.h"
#include "text.h"
#include "usermodels.h"
