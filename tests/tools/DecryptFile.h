// A protected MP4 file in memory turned back into a clear one by our OMA DCF
// decrypting processor, for tests that judge encrypted output.
#ifndef SUTURA_TESTS_TOOLS_DECRYPT_FILE_H
#define SUTURA_TESTS_TOOLS_DECRYPT_FILE_H

#include <gtest/gtest.h>

#include <vector>

#include "ap4/core/Ap4ByteStream.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"

namespace testtools {

// Which sample entries of a track the decrypter gives back their clear
// form: all of them, or only the first, as common decrypters do (a file
// whose other entries stay protected does not read whole through those).
enum class RestoredEntries { All, FirstOnly };

// `key` decrypts track `track_id`; a failure is a test failure and gives
// what the processor wrote.
inline std::vector<AP4_UI08> DecryptFile(const std::vector<AP4_UI08>& protected_file,
                                         const std::vector<AP4_UI08>& key, AP4_UI32 track_id,
                                         RestoredEntries restored = RestoredEntries::All)
{
    AP4_OmaDcfDecryptingProcessor decrypter;
    decrypter.SetRestoreFirstEntryOnly(restored == RestoredEntries::FirstOnly);
    decrypter.GetKeyMap().SetKey(track_id, key.data(), static_cast<AP4_Size>(key.size()));
    const AP4_Size size = static_cast<AP4_Size>(protected_file.size());
    AP4_MemoryByteStream* in = new AP4_MemoryByteStream(protected_file.data(), size);  // count 1, released below
    AP4_MemoryByteStream* out = new AP4_MemoryByteStream();                             // count 1, released below
    EXPECT_EQ(decrypter.Process(*in, *out, nullptr), AP4_SUCCESS) << "decrypting";
    std::vector<AP4_UI08> clear(out->GetData(), out->GetData() + out->GetDataSize());
    in->Release();
    out->Release();
    return clear;
}

}  // namespace testtools

#endif
