// The protection boxes an OMA DCF encrypter writes, built as objects.
#ifndef SUTURA_TESTS_AP4_OMA_BOXES_H
#define SUTURA_TESTS_AP4_OMA_BOXES_H

#include <memory>
#include <vector>

#include "ap4/atoms/Ap4ProtectionAtoms.h"

namespace testtools {
namespace box_bytes {

// The boxes an OMA DCF encrypter puts in 'schi'.
inline std::unique_ptr<AP4_ContainerAtom> OmaSchi(AP4_UI08 method, AP4_UI08 padding, const char* content_id = nullptr,
                                                  const char* rights_issuer_url = nullptr,
                                                  const std::vector<AP4_UI08>& headers = {})
{
    auto odkm = std::make_unique<AP4_ProtectionContainerAtom>(AP4_ATOM_TYPE_ODKM, 0, 0);
    odkm->AddChild(new AP4_OdafAtom(true, 0, 16));
    // An empty vector's data() need not be null, so null is passed explicitly along with the zero
    // size.
    odkm->AddChild(new AP4_OhdrAtom(method, padding, 0, content_id, rights_issuer_url,
                                    headers.empty() ? nullptr : headers.data(), static_cast<AP4_Size>(headers.size())));
    auto schi = std::make_unique<AP4_ProtectionContainerAtom>(AP4_ATOM_TYPE_SCHI);
    // release() gives the box up to its new parent; with get() the unique_ptr would delete it on
    // return while the tree still pointed to it.
    schi->AddChild(odkm.release());
    return schi;
}

// Builds a whole 'sinf' in the order original format, scheme, scheme data. The 'schi' comes from
// OmaSchi with its defaults, so it has no content id, rights issuer URL or extra headers; a test
// that needs those calls OmaSchi itself.
inline std::unique_ptr<AP4_ContainerAtom> OmaSinfAtom(AP4_UI32 original_format, AP4_UI08 method, AP4_UI08 padding)
{
    auto sinf = std::make_unique<AP4_ProtectionContainerAtom>(AP4_ATOM_TYPE_SINF);
    sinf->AddChild(new AP4_FrmaAtom(original_format));
    sinf->AddChild(new AP4_SchmAtom(AP4_PROTECTION_SCHEME_TYPE_OMA, AP4_PROTECTION_SCHEME_VERSION_OMA_20));
    sinf->AddChild(OmaSchi(method, padding).release());
    return sinf;
}

}  // namespace box_bytes
}  // namespace testtools

#endif
