// Protects the video track of an HLS export: the writer hands it every
// sample as it is written, in file order, and at the end the track's box,
// whose sample entries then become 'encv' entries with an OMA DCF
// protection box. The encryption and the protection are the media layer's
// OMA DCF track encrypter's; this keeps the writer's key (under track id
// kKeyTrackId) and its cipher mode, and checks the track before it is
// changed.
#ifndef SUTURA_HLS_TRACK_ENCRYPTER_H
#define SUTURA_HLS_TRACK_ENCRYPTER_H

#include <memory>

#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4ProtectionKeyMap.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "ap4/processor/Ap4Processor.h"
#include "support/Log.h"

class AP4_TrackEncrypter : public AP4_Processor::TrackHandler {
public:
    // The key of the HLS writer's video track is stored under this id.
    static const AP4_UI32 kKeyTrackId = 2;
    // Cipher modes: AES-128-CTR and AES-128-CBC.
    static const AP4_UI32 kCipherModeCtr = 0;
    static const AP4_UI32 kCipherModeCbc = 1;

    // A null factory means the default one.
    AP4_TrackEncrypter(AP4_UI32 cipherMode, AP4_BlockCipherFactory* factory, const sutura::CLoggerRef& logger);
    ~AP4_TrackEncrypter() override;
    AP4_TrackEncrypter(const AP4_TrackEncrypter&) = delete;
    AP4_TrackEncrypter& operator=(const AP4_TrackEncrypter&) = delete;

    // Replaces the keys held with copies of every entry of keyMap and starts
    // the block counter again from 0.
    void SetKeyMap(const AP4_ProtectionKeyMap& keyMap);

    // Makes the sample encrypter from the key and IV of track kKeyTrackId.
    // A cipher that cannot be made (no key for the track, a key that is not
    // 16 bytes) leaves no encrypter and returns the factory's failure.
    AP4_Result CreateSampleEncrypter();

    // Turns every sample entry of the track's 'stsd' into an 'encv' entry
    // whose last child is a 'sinf' naming the entry's former type; the sizes
    // of every box up to the root follow. A track without 'stsd', or an
    // 'stsd' with a child that is not a sample entry: the track is left as it
    // was and AP4_ERROR_INVALID_FORMAT is returned. No encrypter:
    // AP4_ERROR_INVALID_STATE.
    AP4_Result ProcessTrack(AP4_TrakAtom* trak);
    using AP4_Processor::TrackHandler::ProcessTrack;

    // Encrypts one sample (in and out may be one buffer) with the block
    // counter as the sample's counter, then advances the counter by the
    // sample's 16-byte blocks. No encrypter: AP4_ERROR_INVALID_STATE.
    AP4_Result ProcessSample(AP4_DataBuffer& in, AP4_DataBuffer& out) override;

    // The counter the next sample starts from; setting it back lets a
    // caller encrypt samples again that it has dropped.
    AP4_UI64 GetBlockCounter() const { return m_pEncrypter ? m_pEncrypter->GetCounter() : m_ui64BlockCounter; }
    void SetBlockCounter(AP4_UI64 counter);

private:
    std::unique_ptr<AP4_ProtectionKeyMap> m_pKeyMap;
    // The counter while there is no encrypter.
    AP4_UI64 m_ui64BlockCounter = 0;
    std::unique_ptr<AP4_OmaDcfTrackEncrypter> m_pEncrypter;
    AP4_BlockCipherFactory* m_pCipherFactory;
    AP4_UI32 m_ui32CipherMode;
    sutura::CLoggerRef m_logger;
};

#endif
