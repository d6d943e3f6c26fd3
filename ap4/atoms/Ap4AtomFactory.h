// Parses boxes from a stream: decides by type and context which class a
// box becomes, and keeps every box it does not model as it is.
#ifndef SUTURA_AP4_ATOMS_AP4_ATOM_FACTORY_H
#define SUTURA_AP4_ATOMS_AP4_ATOM_FACTORY_H

#include <vector>

#include "ap4/atoms/Ap4Atom.h"

class AP4_AtomFactory {
public:
    // Lets a user of the factory model more box types.
    class TypeHandler {
    public:
        virtual ~TypeHandler() {}
        // Makes an empty box for `type` met inside `context` (0 at the top
        // level), or leaves `atom` null to let others decide.
        virtual AP4_Result CreateAtom(AP4_Atom::Type type, AP4_UI64 size, AP4_ByteStream& stream,
                                      AP4_Atom::Type context, AP4_Atom*& atom) = 0;
    };

    // Makes an empty box of a type a box family models, or null.
    typedef AP4_Atom* (*Creator)(AP4_Atom::Type type, AP4_Atom::Type context);

    AP4_AtomFactory() = default;
    virtual ~AP4_AtomFactory();
    AP4_AtomFactory(const AP4_AtomFactory&) = delete;
    AP4_AtomFactory& operator=(const AP4_AtomFactory&) = delete;

    // Takes ownership of the handler.
    AP4_Result AddTypeHandler(TypeHandler* handler);

    // Parses one box at the stream's position; `bytes_available` is what
    // the enclosing box (or the stream) has left and drops by the box's
    // size. Less than a header left: AP4_ERROR_EOS. A size below its header,
    // beyond what is available, or 0 below the top level:
    // AP4_ERROR_INVALID_FORMAT (as is nesting deeper than AP4_MAX_ATOM_DEPTH,
    // which AP4_ReadChildren refuses). A box of a modelled type that
    // declines is kept as an unknown box. On success the stream stands
    // right after the box.
    AP4_Result CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytes_available, AP4_Atom*& atom);
    // The same with whatever the stream has left.
    AP4_Result CreateAtomFromStream(AP4_ByteStream& stream, AP4_Atom*& atom);

    // An empty box of a modelled type (type handlers first, then the box
    // families), or null for types kept as unknown boxes.
    virtual AP4_Atom* CreateAtomForType(AP4_Atom::Type type, AP4_Atom::Type context);

    // The types of the boxes being parsed around the current one.
    void PushContext(AP4_Atom::Type type) { m_Context.push_back(type); }
    void PopContext()
    {
        if (!m_Context.empty()) m_Context.pop_back();
    }
    // depth 0 is the innermost enclosing box; 0 when there is none.
    AP4_Atom::Type GetContext(AP4_Ordinal depth = 0) const;
    AP4_Cardinal GetDepth() const { return static_cast<AP4_Cardinal>(m_Context.size()); }

    // Where the last failed parse stopped: the type and file offset of the
    // box that could not be read (0 when none failed).
    AP4_Atom::Type GetErrorType() const { return m_ErrorType; }
    AP4_Position GetErrorOffset() const { return m_ErrorOffset; }

private:
    AP4_Result Fail(AP4_Result result, AP4_Atom::Type type, AP4_Position offset);
    // A box kept as it is: its payload in memory when small, else (and for
    // every 'mdat') a range of `stream`, read from the stream's position.
    AP4_Result CreateUnknownAtom(AP4_ByteStream& stream, AP4_Atom::Type type, AP4_UI64 size, AP4_UI32 header,
                                 AP4_Position start, AP4_Atom*& atom);

    std::vector<TypeHandler*> m_TypeHandlers;
    std::vector<AP4_Atom::Type> m_Context;
    AP4_Atom::Type m_ErrorType = 0;
    AP4_Position m_ErrorOffset = 0;
};

// A factory with the box families of this layer and no extra handlers.
// Not shared between threads: give each parse its own factory.
class AP4_DefaultAtomFactory : public AP4_AtomFactory {
public:
    AP4_DefaultAtomFactory() = default;
};

// The box families; each makes the boxes of its own source file. The
// factory asks them in this order, the plain containers last.
AP4_Atom* AP4_CreateMovieAtom(AP4_Atom::Type type, AP4_Atom::Type context);        // Ap4MovieAtoms.cpp
AP4_Atom* AP4_CreateSampleTableAtom(AP4_Atom::Type type, AP4_Atom::Type context);  // Ap4SampleTableAtoms.cpp
AP4_Atom* AP4_CreateSampleEntryAtom(AP4_Atom::Type type, AP4_Atom::Type context);  // Ap4SampleEntries.cpp
AP4_Atom* AP4_CreateProtectionAtom(AP4_Atom::Type type, AP4_Atom::Type context);   // Ap4ProtectionAtoms.cpp
AP4_Atom* AP4_CreateContainerAtom(AP4_Atom::Type type, AP4_Atom::Type context);    // Ap4AtomFactory.cpp

#endif
