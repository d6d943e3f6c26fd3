/*
 * Turns a stream of boxes into objects, one box per call of CreateAtomFromStream. It checks the
 * header against the bytes available, lets handlers and then the built-in families pick a class,
 * and has the new box read itself; containers come back here for their children. A type nobody
 * claims, or a box that declines, ends up as an unknown box. The context stack carries the
 * enclosing types and also marks the top level, where the error state is reset and some sizes are
 * treated more leniently.
 */
#include "ap4/atoms/Ap4AtomFactory.h"

#include <memory>

#include "ap4/core/Ap4Limits.h"

namespace {

// Media data is never loaded by CreateUnknownAtom, whatever its size, and is the one type accepted
// when cut short.
const AP4_Atom::Type kMdat = AP4_ATOM_TYPE('m', 'd', 'a', 't');

// Every box family, asked in turn.
const AP4_AtomFactory::Creator kFamilies[] = {
    AP4_CreateMovieAtom,
    AP4_CreateSampleTableAtom,
    AP4_CreateSampleEntryAtom,
    AP4_CreateProtectionAtom,
    AP4_CreateContainerAtom,
};

}  // namespace

AP4_Atom* AP4_CreateContainerAtom(AP4_Atom::Type type, AP4_Atom::Type)
{
    if (AP4_ContainerAtom::IsContainerType(type)) return new AP4_ContainerAtom(type);
    if (AP4_ContainerAtom::IsFullContainerType(type)) return new AP4_ContainerAtom(type, 0, 0);
    return nullptr;
}

AP4_AtomFactory::~AP4_AtomFactory()
{
    for (TypeHandler* handler : m_TypeHandlers) delete handler;
}

AP4_Result AP4_AtomFactory::AddTypeHandler(TypeHandler* handler)
{
    if (handler == nullptr) return AP4_ERROR_INVALID_PARAMETERS;
    m_TypeHandlers.push_back(handler);
    return AP4_SUCCESS;
}

// Counts from the end of the stack: with moov, trak, mdia pushed, depth 0 gives mdia, depth 2
// gives moov and depth 3 gives 0.
AP4_Atom::Type AP4_AtomFactory::GetContext(AP4_Ordinal depth) const
{
    if (depth >= m_Context.size()) return 0;
    return m_Context[m_Context.size() - 1 - depth];
}

// The first family to return a box wins, so the order of kFamilies matters if two of them accept
// the same type.
AP4_Atom* AP4_AtomFactory::CreateAtomForType(AP4_Atom::Type type, AP4_Atom::Type context)
{
    for (Creator create : kFamilies) {
        if (AP4_Atom* atom = create(type, context)) return atom;
    }
    return nullptr;
}

AP4_Result AP4_AtomFactory::Fail(AP4_Result result, AP4_Atom::Type type, AP4_Position offset)
{
    // Keep the innermost box: the one whose own bytes are at fault.
    if (m_ErrorType == 0) {
        m_ErrorType = type;
        m_ErrorOffset = offset;
    }
    return result;
}

AP4_Result AP4_AtomFactory::CreateUnknownAtom(AP4_ByteStream& stream, AP4_Atom::Type type, AP4_UI64 size,
                                              AP4_UI32 header, AP4_Position start, AP4_Atom*& atom)
{
    const AP4_UI64 payload = size - header;
    const bool force64 = header == AP4_ATOM_HEADER_SIZE_64;
    if (type == kMdat || payload > AP4_UNKNOWN_ATOM_LOAD_LIMIT) {
        // The stream is left at the payload here; the caller's final seek moves past it.
        atom = new AP4_UnknownAtom(type, size, force64, stream, start + header, payload);
        return AP4_SUCCESS;
    }
    // It describes nothing, so its payload is all trailing bytes; read
    // into the heap, not this frame, as boxes nest.
    AP4_DataBuffer bytes;
    AP4_CHECK(AP4_ReadTrailingBytes(stream, payload, bytes));
    std::unique_ptr<AP4_UnknownAtom> unknown(new AP4_UnknownAtom(type, bytes));
    unknown->SetForce64(force64);
    // The constructor counted an 8-byte header, so a box read with the 16-byte form would
    // otherwise be 8 bytes too small.
    unknown->UpdateSize();
    atom = unknown.release();
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_Atom*& atom)
{
    AP4_Position position = 0;
    AP4_LargeSize size = 0;
    AP4_Result result = stream.Tell(position);
    if (AP4_FAILED(result)) return result;
    result = stream.GetSize(size);
    if (AP4_FAILED(result)) return result;
    AP4_LargeSize available = size > position ? size - position : 0;
    return CreateAtomFromStream(stream, available, atom);
}

AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize& bytes_available,
                                                 AP4_Atom*& atom)
{
    atom = nullptr;
    // Only a top-level call clears the error; a nested call must not wipe what is being reported
    // for the current parse.
    if (GetDepth() == 0) {
        m_ErrorType = 0;
        m_ErrorOffset = 0;
    }
    if (bytes_available < AP4_ATOM_HEADER_SIZE) return AP4_ERROR_EOS;

    AP4_Position start = 0;
    AP4_Result result = stream.Tell(start);
    if (AP4_FAILED(result)) return result;

    AP4_UI32 size32 = 0;
    AP4_UI32 type = 0;
    if (AP4_FAILED(result = stream.ReadUI32(size32)) || AP4_FAILED(result = stream.ReadUI32(type))) {
        return Fail(result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result, 0, start);
    }
    AP4_UI64 size = size32;
    AP4_UI32 header = AP4_ATOM_HEADER_SIZE;
    if (size32 == 1) {
        if (bytes_available < AP4_ATOM_HEADER_SIZE_64) return Fail(AP4_ERROR_INVALID_FORMAT, type, start);
        if (AP4_FAILED(result = stream.ReadUI64(size))) {
            return Fail(result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result, type, start);
        }
        header = AP4_ATOM_HEADER_SIZE_64;
    } else if (size32 == 0) {
        // "To the end of the file" is only meaningful at the top level.
        if (GetDepth() != 0) return Fail(AP4_ERROR_INVALID_FORMAT, type, start);
        size = bytes_available;
    }
    // Keeps size - header from wrapping in ReadFrom and CreateUnknownAtom; a 64-bit size of 12,
    // for instance, is below its own 16-byte header.
    if (size < header) return Fail(AP4_ERROR_INVALID_FORMAT, type, start);
    if (size > bytes_available) {
        // A media data box cut short (a file still being written, or
        // truncated) is kept as far as it goes.
        if (type == kMdat && GetDepth() == 0) {
            // With 1000 bytes declared and 600 available, the box becomes 600 bytes long and would
            // be written back with that size.
            size = bytes_available;
        } else {
            return Fail(AP4_ERROR_INVALID_FORMAT, type, start);
        }
    }
    const AP4_Atom::Type context = GetContext();
    AP4_Atom* created = nullptr;
    for (TypeHandler* handler : m_TypeHandlers) {
        result = handler->CreateAtom(type, size, stream, context, created);
        // A handler's error ends the parse of this box; leaving the box null just passes the
        // question to the next handler.
        if (AP4_FAILED(result)) return Fail(result, type, start);
        if (created) break;
    }
    if (created == nullptr) created = CreateAtomForType(type, context);

    if (created != nullptr) {
        // Deletes the partly read box, with any children already attached, when reading fails or
        // the box declines.
        std::unique_ptr<AP4_Atom> owned(created);
        result = owned->ReadFrom(stream, size, header, *this);
        if (AP4_SUCCEEDED(result)) {
            atom = owned.release();
        } else if (result == AP4_ERROR_NOT_MODELLED) {
            // The box declined: kept as it is, read again from its payload.
            result = stream.Seek(start + header);
            if (AP4_FAILED(result)) return Fail(result, type, start);
        } else {
            return Fail(result, type, start);
        }
    }
    if (atom == nullptr) {
        result = CreateUnknownAtom(stream, type, size, header, start, atom);
        if (AP4_FAILED(result)) return Fail(result, type, start);
    }
    atom->m_SourceOffset = start;

    bytes_available -= size;
    // Positions the stream by the declared size, not by what was read, so the next sibling starts
    // in the right place even after a payload that was only referenced.
    result = stream.Seek(start + size);
    if (AP4_FAILED(result)) {
        delete atom;
        atom = nullptr;
        return Fail(result, type, start);
    }
    return AP4_SUCCESS;
}
