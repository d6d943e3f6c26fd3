#ifndef SUTURA_AP4_FILE_AP4_SAMPLE_DESCRIPTION_H
#define SUTURA_AP4_FILE_AP4_SAMPLE_DESCRIPTION_H

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/core/Ap4Types.h"

// What a track's samples are (codec and parameters), independent of the
// sample entry box it is read from or written to.
class AP4_SampleDescription {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_MPEG = 1,
        TYPE_PROTECTED = 2,
        TYPE_AVC = 3,
        TYPE_HEVC = 4,
    };

    // `details` (may be null): boxes of the entry that the description does
    // not model itself (btrt, pasp, colr, ...); they are copied.
    AP4_SampleDescription(Type type, AP4_UI32 format, const AP4_AtomParent* details);
    virtual ~AP4_SampleDescription() {}
    AP4_SampleDescription(const AP4_SampleDescription&) = delete;
    AP4_SampleDescription& operator=(const AP4_SampleDescription&) = delete;

    Type GetType() const { return m_Type; }
    // The sample entry's four-character code ('avc1', 'mp4a', 'encv', ...).
    AP4_UI32 GetFormat() const { return m_Format; }
    const AP4_AtomParent& GetDetails() const { return m_Details; }

    // A new sample entry box for this description (the caller owns it).
    virtual AP4_Atom* ToAtom() const = 0;
    // A deep copy (null on failure).
    virtual AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const = 0;

protected:
    Type m_Type;
    AP4_UI32 m_Format;
    AP4_AtomParent m_Details;
};

#endif
