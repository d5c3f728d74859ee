// The engine's generic routines in one include: text helpers and logs, the
// mating table and its readers, the report writers, the special functions, the
// statistics of continuous traits, the model routines, the bounded simplex and
// the resampling tests.
#pragma once

#include "kvx_assert.h"
#include "text.h"
#include "process_state.h"
#include "records.h"
#include "likelihood.h"
#include "matingtable.h"
#include "classes.h"
#include "usermodels.h"
#include "reports.h"
#include "special.h"
#include "continuous.h"
#include "models.h"
#include "sexsel.h"
#include "celllist.h"
#include "simplex.h"
#include "resampling.h"
