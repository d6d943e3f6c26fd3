#include "ap4/atoms/Ap4SampleEntries.h"

#include "ap4/atoms/Ap4AtomFactory.h"

AP4_Atom* AP4_CreateSampleEntryAtom(AP4_Atom::Type, AP4_Atom::Type)
{
    return nullptr;
}
