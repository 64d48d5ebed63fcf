// The Python module `vorn`: registers TDigest, NTDigest and CEP, in that order.
// Everything it binds is declared in the units below; this unit holds no logic of its own.
#pragma once

#include "cep.h"
#include "tdigest.h"
