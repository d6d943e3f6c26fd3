/*
 * Checks that Release deletes an object once, when its count falls to zero, and that a further
 * Release during destruction does not delete it again. The destructors raise a counter owned by
 * the test, so it can still be read after the object is gone.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/Log.h"
#include "support/Referenceable.h"
#include "tests/tools/LogCapture.h"

namespace {

// Counts its destructions.
struct Counted : CReferenceable {
    explicit Counted(int& deaths) : m_deaths(deaths) {}
    ~Counted() override { ++m_deaths; }
    int& m_deaths;
};

TEST(SupportReferenceable, ReleaseDeletesOnceAtZero)
{
    testtools::LogCapture global(true);
    int deaths = 0;
    Counted* object = new Counted(deaths);
    object->AddRef();
    EXPECT_EQ(object->GetReferenceCount(), 2);
    object->Release();
    EXPECT_EQ(object->GetReferenceCount(), 1);
    EXPECT_EQ(deaths, 0);
    object->Release();
    EXPECT_EQ(deaths, 1);
    const std::string expected =
        "-->reference count is zero, object pointer is " + std::to_string(sutura::AddressForLog(object));
    EXPECT_EQ(global.Find(expected).size(), 1u);
}

// Releases itself once more while being destroyed, when its count is 0.
struct SelfReleasing : CReferenceable {
    explicit SelfReleasing(int& deaths) : m_deaths(deaths) {}
    ~SelfReleasing() override
    {
        ++m_deaths;
        // The count is already 0 here; a second delete would enter this destructor again and raise
        // m_deaths past 1.
        Release();
    }
    int& m_deaths;
};

TEST(SupportReferenceable, ReleaseAtZeroDoesNotDeleteTwice)
{
    int deaths = 0;
    SelfReleasing* object = new SelfReleasing(deaths);
    object->Release();
    EXPECT_EQ(deaths, 1);
}

}  // namespace
