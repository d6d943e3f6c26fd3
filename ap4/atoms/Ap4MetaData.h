// Structured reading of the iTunes-style metadata items under meta/ilst:
// each item becomes a container of 'data' (and 'mean'/'name') boxes
// instead of an opaque box. Every byte is written back as it was read.
#ifndef SUTURA_AP4_ATOMS_AP4_METADATA_H
#define SUTURA_AP4_ATOMS_AP4_METADATA_H

#include <string>

#include "ap4/atoms/Ap4AtomFactory.h"

const AP4_Atom::Type AP4_ATOM_TYPE_DATA = AP4_ATOM_TYPE('d', 'a', 't', 'a');
const AP4_Atom::Type AP4_ATOM_TYPE_MEAN = AP4_ATOM_TYPE('m', 'e', 'a', 'n');
const AP4_Atom::Type AP4_ATOM_TYPE_NAME = AP4_ATOM_TYPE('n', 'a', 'm', 'e');

// 'data': full box whose flags are the value's type (1 = UTF-8 text, ...),
// then a locale, then the value.
class AP4_DataAtom : public AP4_Atom {
public:
    enum { DATA_TYPE_BINARY = 0, DATA_TYPE_UTF8 = 1 };

    AP4_DataAtom();
    void DescribeFields(AP4_FieldIO& io) override;

    AP4_UI32 GetDataType() const { return GetFlags(); }
    AP4_UI32 GetLocale() const { return m_Locale; }
    const AP4_DataBuffer& GetValue() const { return m_Value; }
    // The value as text (for text types).
    std::string GetStringValue() const;

private:
    AP4_UI32 m_Locale = 0;
    AP4_DataBuffer m_Value;
};

// 'mean' and 'name' of a free-form item: full box, then text.
class AP4_MetaDataStringAtom : public AP4_Atom {
public:
    explicit AP4_MetaDataStringAtom(Type type);
    void DescribeFields(AP4_FieldIO& io) override;
    const AP4_DataBuffer& GetValue() const { return m_Value; }

private:
    AP4_DataBuffer m_Value;
};

// Add to a factory (which keeps it) to read metadata items structured.
// `factory` is the factory the handler is added to: it tells where in the
// tree a box sits.
class AP4_MetaDataAtomTypeHandler : public AP4_AtomFactory::TypeHandler {
public:
    explicit AP4_MetaDataAtomTypeHandler(AP4_AtomFactory* factory) : m_Factory(factory) {}
    AP4_Result CreateAtom(AP4_Atom::Type type, AP4_UI64 size, AP4_ByteStream& stream, AP4_Atom::Type context,
                          AP4_Atom*& atom) override;

private:
    AP4_AtomFactory* m_Factory;
};

#endif
