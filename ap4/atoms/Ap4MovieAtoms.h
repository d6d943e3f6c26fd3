#ifndef SUTURA_AP4_ATOMS_AP4_MOVIEATOMS_H
#define SUTURA_AP4_ATOMS_AP4_MOVIEATOMS_H

#include "ap4/atoms/Ap4Atom.h"

#endif
