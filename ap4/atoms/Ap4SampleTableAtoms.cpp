#include "ap4/atoms/Ap4SampleTableAtoms.h"

#include "ap4/atoms/Ap4AtomFactory.h"

AP4_Atom* AP4_CreateSampleTableAtom(AP4_Atom::Type, AP4_Atom::Type)
{
    return nullptr;
}
