/*
 * Builds the 'sinf' protection box and turns a clear sample description into its protected sample
 * entry. A protected description owns the clear one and delegates to it: ToAtom() has it write its
 * own entry, then renames that entry and appends 'sinf', while Clone() copies it first and wraps
 * the copy. Scheme information is deep-copied on the way in and again on the way out, so no box is
 * shared between a description and the trees it produces.
 */
#include "ap4/file/Ap4ProtectedSampleDescription.h"

#include <new>

namespace {

// Hands `child` to `parent`; false (the child deleted) when it is null or
// cannot be added.
template <typename T>
bool Adopt(AP4_AtomParent& parent, std::unique_ptr<T>& child)
{
    // The pointer is given up only after AddChild has succeeded. Before that the unique_ptr still
    // owns the child, so a refused child is freed with it and never has two owners.
    if (child == nullptr || AP4_FAILED(parent.AddChild(child.get()))) return false;
    child.release();
    return true;
}

}  // namespace

AP4_ContainerAtom* AP4_CreateSinfAtom(AP4_UI32 original_format, AP4_UI32 scheme_type, AP4_UI32 scheme_version,
                                      const char* scheme_uri, AP4_Atom* schi)
{
    // Takes ownership before anything can fail, so that an early return below still frees the
    // caller's 'schi'.
    std::unique_ptr<AP4_Atom> scheme_info(schi);
    std::unique_ptr<AP4_ContainerAtom> sinf(new (std::nothrow) AP4_ProtectionContainerAtom(AP4_ATOM_TYPE_SINF));
    std::unique_ptr<AP4_FrmaAtom> frma(new (std::nothrow) AP4_FrmaAtom(original_format));
    std::unique_ptr<AP4_SchmAtom> schm(new (std::nothrow) AP4_SchmAtom(scheme_type, scheme_version, scheme_uri));
    if (sinf == nullptr || !Adopt(*sinf, frma) || !Adopt(*sinf, schm)) return nullptr;
    // A null `schi` is a valid call and yields 'sinf' with two children; only a box that exists
    // but cannot be added fails the call.
    if (scheme_info != nullptr && !Adopt(*sinf, scheme_info)) return nullptr;
    return sinf.release();
}

AP4_ProtectedSampleDescription::AP4_ProtectedSampleDescription(AP4_UI32 format,
                                                               AP4_SampleDescription* original_description,
                                                               AP4_UI32 original_format, AP4_UI32 scheme_type,
                                                               AP4_UI32 scheme_version, const char* scheme_uri,
                                                               AP4_ContainerAtom* schi_atom)
    : AP4_SampleDescription(TYPE_PROTECTED, format, nullptr), m_OriginalSampleDescription(original_description),
      m_OriginalFormat(original_format), m_SchemeType(scheme_type), m_SchemeVersion(scheme_version),
      m_SchemeUri(scheme_uri ? scheme_uri : ""), m_HasSchemeUri(scheme_uri != nullptr)
{
    // The constructor cannot return an error, so it records one. A failure inside the original
    // description is passed on as this one's own result.
    if (m_OriginalSampleDescription == nullptr) {
        m_DetailsResult = AP4_ERROR_INVALID_PARAMETERS;
    } else if (AP4_FAILED(m_OriginalSampleDescription->GetDetailsResult())) {
        m_DetailsResult = m_OriginalSampleDescription->GetDetailsResult();
    }
    if (schi_atom) {
        std::unique_ptr<AP4_Atom> copy(schi_atom->Clone());
        // Clone() returns a plain atom, so its class is checked before it is kept. A null clone
        // fails the cast as well and ends in the error branch, where `copy` frees whatever it
        // holds.
        if (auto* container = dynamic_cast<AP4_ContainerAtom*>(copy.get())) {
            copy.release();
            m_SchemeInfo.reset(container);
        } else {
            m_DetailsResult = AP4_ERROR_INTERNAL;
        }
    }
}

AP4_ProtectedSampleDescription::~AP4_ProtectedSampleDescription() {}

AP4_Atom* AP4_ProtectedSampleDescription::ToAtom() const
{
    if (m_OriginalSampleDescription == nullptr) return nullptr;
    std::unique_ptr<AP4_Atom> atom(m_OriginalSampleDescription->ToAtom());
    auto* entry = dynamic_cast<AP4_AtomParent*>(atom.get());
    if (entry == nullptr) return nullptr;
    // An 'avc1' original with m_Format 'encv' gives an 'encv' entry that still holds the boxes
    // written for 'avc1'; the old type survives in 'frma' through m_OriginalFormat.
    atom->SetType(m_Format);

    AP4_Atom* schi = nullptr;
    if (m_SchemeInfo) {
        schi = m_SchemeInfo->Clone();
        if (schi == nullptr) return nullptr;
    }
    std::unique_ptr<AP4_ContainerAtom> sinf(AP4_CreateSinfAtom(
        m_OriginalFormat, m_SchemeType, m_SchemeVersion, m_HasSchemeUri ? m_SchemeUri.c_str() : nullptr, schi));
    // Adopt also turns down a null `sinf`, so a failed build ends here and the half-made entry is
    // freed with `atom`.
    if (!Adopt(*entry, sinf)) return nullptr;
    return atom.release();
}

AP4_SampleDescription* AP4_ProtectedSampleDescription::Clone(AP4_Result* result) const
{
    AP4_Result outcome = AP4_ERROR_INVALID_PARAMETERS;
    std::unique_ptr<AP4_SampleDescription> original;
    if (m_OriginalSampleDescription) original.reset(m_OriginalSampleDescription->Clone(&outcome));
    if (original == nullptr) {
        // With no original, `outcome` still has its initial invalid-parameters value. A clone that
        // came back null without reporting a failure is turned into an internal error, so the
        // caller never sees success with a null result.
        if (result) *result = AP4_FAILED(outcome) ? outcome : AP4_ERROR_INTERNAL;
        return nullptr;
    }
    std::unique_ptr<AP4_ProtectedSampleDescription> copy(new AP4_ProtectedSampleDescription(
        m_Format, original.release(), m_OriginalFormat, m_SchemeType, m_SchemeVersion,
        m_HasSchemeUri ? m_SchemeUri.c_str() : nullptr, m_SchemeInfo.get()));
    // The constructor copies 'schi' and may fail at it, so the new object's own result decides
    // whether it is handed out.
    outcome = copy->GetDetailsResult();
    if (result) *result = outcome;
    if (AP4_FAILED(outcome)) return nullptr;
    return copy.release();
}
