#include "ap4/atoms/Ap4ProtectionAtoms.h"

#include "ap4/atoms/Ap4AtomFactory.h"

AP4_Atom* AP4_CreateProtectionAtom(AP4_Atom::Type, AP4_Atom::Type)
{
    return nullptr;
}
