#include "ap4/atoms/Ap4MetaData.h"

#include "ap4/atoms/Ap4MovieAtoms.h"

// ---------------------------------------------------------------- data

AP4_DataAtom::AP4_DataAtom() : AP4_Atom(AP4_ATOM_TYPE_DATA, 0, DATA_TYPE_UTF8)
{
    UpdateSize();
}

void AP4_DataAtom::DescribeFields(AP4_FieldIO& io)
{
    io.UI32("locale", m_Locale);
    io.Rest("value", m_Value);
}

std::string AP4_DataAtom::GetStringValue() const
{
    return std::string(reinterpret_cast<const char*>(m_Value.GetData()), m_Value.GetDataSize());
}

// ---------------------------------------------------------------- mean / name

AP4_MetaDataStringAtom::AP4_MetaDataStringAtom(Type type) : AP4_Atom(type, 0, 0)
{
    UpdateSize();
}

void AP4_MetaDataStringAtom::DescribeFields(AP4_FieldIO& io)
{
    io.Rest("value", m_Value);
}

// ---------------------------------------------------------------- handler

AP4_Result AP4_MetaDataAtomTypeHandler::CreateAtom(AP4_Atom::Type type, AP4_UI64 size, AP4_ByteStream&,
                                                   AP4_Atom::Type context, AP4_Atom*& atom)
{
    atom = nullptr;
    // Every box right under 'ilst' is an item holding boxes.
    if (context == AP4_ATOM_TYPE_ILST) {
        atom = new AP4_ContainerAtom(type);
        return AP4_SUCCESS;
    }
    // Inside an item: its value and the names of a free-form item. Boxes
    // too short for their fixed fields stay opaque.
    if (m_Factory == nullptr || m_Factory->GetContext(1) != AP4_ATOM_TYPE_ILST) return AP4_SUCCESS;
    if (type == AP4_ATOM_TYPE_DATA && size >= AP4_FULL_ATOM_HEADER_SIZE + 4) {
        atom = new AP4_DataAtom();
    } else if ((type == AP4_ATOM_TYPE_MEAN || type == AP4_ATOM_TYPE_NAME) && size >= AP4_FULL_ATOM_HEADER_SIZE) {
        atom = new AP4_MetaDataStringAtom(type);
    }
    return AP4_SUCCESS;
}
