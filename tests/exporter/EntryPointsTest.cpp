/*
 * Drives the two exported C functions with and without an object, and judges them by their return
 * values and by the lines a global log capture receives.
 */
#include <gtest/gtest.h>

#include "sutura/Sutura.h"
#include "tests/tools/LogCapture.h"

namespace {

TEST(ExporterEntryPoints, CreateAndDestroy)
{
    testtools::LogCapture global(true);
    IExportEncryptedVideo* exporter = nullptr;
    ASSERT_EQ(WFT_CreateObject_EncryptedVideo(&exporter, nullptr), 0);
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(exporter->Reserved2(7), 0);
    // The address is turned into text while the object still exists, because the destroy call ends
    // it and the expected log line contains it.
    const std::string address = std::to_string(sutura::AddressForLog(exporter));
    EXPECT_EQ(WFT_DestroyObject_EncryptedVideo(exporter), 0);
    EXPECT_EQ(global.Find("-->pObject is " + address).size(), 1u);
    EXPECT_EQ(global.Find("CEncyptedVideoExporter Destructed").size(), 1u);
}

TEST(ExporterEntryPoints, NullArguments)
{
    testtools::LogCapture global(true);
    EXPECT_EQ(WFT_CreateObject_EncryptedVideo(nullptr, nullptr), -20003);
    EXPECT_EQ(global.Find("-- > ppObject is null").size(), 1u);
    EXPECT_EQ(WFT_DestroyObject_EncryptedVideo(nullptr), 0);
    EXPECT_EQ(global.Find("-->pObject is 0").size(), 1u);
}

}  // namespace
