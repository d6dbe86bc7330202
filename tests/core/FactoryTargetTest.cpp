// The builder MODE gets for each general family group.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/FactoryTarget.h"
#include "target/Family16bit.h"
#include "target/Family32bit.h"
#include "util/Util.h"

namespace {

// One row pairs a family group with the builder class expected for it: Family32bit when the flag
// is true, Family16bit otherwise.
struct GroupCase {
    Family group;
    bool thirtyTwoBit;
};

const GroupCase GROUP_CASES[] = {
    {Family::R7xx, true},  // the one 32-bit group
    {Family::G871x, false}, {Family::Flash, false}, {Family::Fram, false}, {Family::Crypto, false},
};

// Runs each group with the crypto flag off and on, ten combinations in all, and expects the flag
// to make no difference to the builder's class. One factory serves them all, so a choice must not
// depend on the one before it.
TEST(FactoryTargetTest, EachGroupGetsItsFamilysBuilder) {
    Util util;
    FactoryTarget factory;
    for (const GroupCase& c : GROUP_CASES) {
        for (bool crypto : {false, true}) {
            SCOPED_TRACE("family " + std::to_string(static_cast<unsigned>(c.group)) +
                         (crypto ? " CRYPTO" : ""));
            ModeParams mode;
            mode.family = c.group;
            mode.crypto = crypto;
            auto target = factory.set(&mode, &util);
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(dynamic_cast<Family32bit*>(target.get()) != nullptr, c.thirtyTwoBit);
            // Checked beside the line above so that a builder of neither class can't pass as
            // 16-bit.
            EXPECT_EQ(dynamic_cast<Family16bit*>(target.get()) != nullptr, !c.thirtyTwoBit);

            // The builder behaves as its family: only the 16-bit one knows TOGGLE_INFO.
            CommandParams toggle;
            toggle.command = Command::TOGGLE_INFO;
            std::string refusal;
            try {
                // When nothing is thrown, refusal stays empty, which is what the 16-bit groups
                // expect. The 32-bit group must throw with exactly the text below.
                target->selectCommand(&toggle);
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
            EXPECT_EQ(refusal,
                      c.thirtyTwoBit ? "Command is not available for seleceted Family" : "");
        }
    }
}

}  // namespace
