#include "ap4/atoms/Ap4MovieAtoms.h"

#include "ap4/atoms/Ap4AtomFactory.h"

AP4_Atom* AP4_CreateMovieAtom(AP4_Atom::Type, AP4_Atom::Type)
{
    return nullptr;
}
