// Data packs: several words carried as one callback data word.
//
// Ownership: the pack is a malloc'ed array; whoever ends its use releases
// it with freeFunction (Base/orders.h).
#pragma once

#include "Base/base.h"

using DataPack = Word *;

DataPack pack3(Word a, Word b, Word c);
DataPack pack6(Word a, Word b, Word c, Word d, Word e, Word f);
DataPack pack7(Word a, Word b, Word c, Word d, Word e, Word f, Word g);
