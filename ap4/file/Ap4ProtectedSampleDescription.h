// A description of protected samples ('encv', 'enca'): the original
// description of the clear samples, the format it had, and the protection
// scheme with its information box ('schi').
#ifndef SUTURA_AP4_FILE_AP4_PROTECTED_SAMPLE_DESCRIPTION_H
#define SUTURA_AP4_FILE_AP4_PROTECTED_SAMPLE_DESCRIPTION_H

#include <memory>
#include <string>

#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/file/Ap4SampleDescription.h"

// The protection box of a sample entry whose clear type was
// `original_format`: 'sinf' { 'frma', 'schm' (`scheme_uri` may be null: no
// URI), then `schi` when there is one }. `schi` is taken over whatever comes
// of the call; null when memory runs out.
AP4_ContainerAtom* AP4_CreateSinfAtom(AP4_UI32 original_format, AP4_UI32 scheme_type, AP4_UI32 scheme_version,
                                      const char* scheme_uri, AP4_Atom* schi /* owned */);

class AP4_ProtectedSampleDescription : public AP4_SampleDescription {
public:
    // `format`: the protected 4CC ('encv', 'enca'). `scheme_uri` may be null
    // (no URI). `schi_atom` may be null; a copy is kept. A description that
    // is null, or a 'schi' that cannot be copied, makes GetDetailsResult()
    // fail.
    AP4_ProtectedSampleDescription(AP4_UI32 format, AP4_SampleDescription* original_description /* owned */,
                                   AP4_UI32 original_format, AP4_UI32 scheme_type, AP4_UI32 scheme_version,
                                   const char* scheme_uri, AP4_ContainerAtom* schi_atom /* copied */);
    ~AP4_ProtectedSampleDescription() override;

    AP4_UI32 GetOriginalFormat() const { return m_OriginalFormat; }
    AP4_UI32 GetSchemeType() const { return m_SchemeType; }
    AP4_UI32 GetSchemeVersion() const { return m_SchemeVersion; }
    // Empty when there is none.
    const std::string& GetSchemeUri() const { return m_SchemeUri; }
    bool HasSchemeUri() const { return m_HasSchemeUri; }
    AP4_SampleDescription* GetOriginalSampleDescription() { return m_OriginalSampleDescription.get(); }
    const AP4_SampleDescription* GetOriginalSampleDescription() const { return m_OriginalSampleDescription.get(); }
    // Null when there is none.
    AP4_ContainerAtom* GetSchemeInfo() { return m_SchemeInfo.get(); }
    const AP4_ContainerAtom* GetSchemeInfo() const { return m_SchemeInfo.get(); }

    // The original description's entry, with the protected 4CC and, as its
    // last child, 'sinf' { 'frma', 'schm', a copy of 'schi' }.
    AP4_Atom* ToAtom() const override;
    AP4_SampleDescription* Clone(AP4_Result* result = nullptr) const override;

private:
    std::unique_ptr<AP4_SampleDescription> m_OriginalSampleDescription;
    AP4_UI32 m_OriginalFormat;
    AP4_UI32 m_SchemeType;
    AP4_UI32 m_SchemeVersion;
    std::string m_SchemeUri;
    bool m_HasSchemeUri;
    std::unique_ptr<AP4_ContainerAtom> m_SchemeInfo;
};

#endif
