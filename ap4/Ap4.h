// Every public header of the MP4 layer.
#ifndef SUTURA_AP4_AP4_H
#define SUTURA_AP4_AP4_H

#include "ap4/core/Ap4Array.h"
#include "ap4/core/Ap4BufferedInputStream.h"
#include "ap4/core/Ap4ByteStream.h"
#include "ap4/core/Ap4Core.h"
#include "ap4/core/Ap4DataBuffer.h"
#include "ap4/core/Ap4Interfaces.h"
#include "ap4/core/Ap4Limits.h"
#include "ap4/core/Ap4List.h"
#include "ap4/core/Ap4Results.h"
#include "ap4/core/Ap4SubStream.h"
#include "ap4/core/Ap4Types.h"
#include "ap4/core/Ap4Utils.h"

#include "ap4/atoms/Ap4Atom.h"
#include "ap4/atoms/Ap4AtomFactory.h"
#include "ap4/atoms/Ap4AtomFields.h"
#include "ap4/atoms/Ap4Descriptors.h"
#include "ap4/atoms/Ap4MetaData.h"
#include "ap4/atoms/Ap4MovieAtoms.h"
#include "ap4/atoms/Ap4ProtectionAtoms.h"
#include "ap4/atoms/Ap4SampleEntries.h"
#include "ap4/atoms/Ap4SampleTableAtoms.h"

#include "ap4/file/Ap4AtomSampleTable.h"
#include "ap4/file/Ap4File.h"
#include "ap4/file/Ap4Movie.h"
#include "ap4/file/Ap4ProtectedSampleDescription.h"
#include "ap4/file/Ap4Sample.h"
#include "ap4/file/Ap4SampleDescription.h"
#include "ap4/file/Ap4SampleTable.h"
#include "ap4/file/Ap4SyntheticSampleTable.h"
#include "ap4/file/Ap4TimeHelpers.h"
#include "ap4/file/Ap4Track.h"

#include "ap4/crypto/Ap4BlockCipher.h"
#include "ap4/crypto/Ap4OmaDcf.h"
#include "ap4/crypto/Ap4ProtectionKeyMap.h"
#include "ap4/crypto/Ap4StreamCipher.h"
#include "ap4/processor/Ap4OmaDcfProcessors.h"
#include "ap4/processor/Ap4Processor.h"

#endif
