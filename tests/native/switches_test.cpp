/*
 * Tests ParseSwitches against the global RunState. A /s or -s in either case, even inside other
 * text, turns on silent mode, and silent mode turns on OverwriteAlways. After /a or -a, the parser
 * skips whitespace and takes the rest of the line as pass-through arguments, which it does not
 * parse further. The pass-through pointer points into the caller's own string.
 */
#include <gtest/gtest.h>

#include "startup/run_state.h"

namespace {

struct SwitchCase {
    const char* commandLine;
    int silent;
    // A null pointer means /a was absent; an empty string means /a was given with nothing after
    // it.
    const char* passThrough; // none when /a is absent
};

const SwitchCase Cases[] = {
    {"/s", 1, nullptr},
    {"-S", 1, nullptr},
    {"x/sy", 1, nullptr},
    {"/a /s", 0, "/s"},
    {"/a -s", 0, "-s"},
    {"/afoo bar", 0, "foo bar"},
    {"-A \t x y", 0, "x y"},
    {"/a", 0, ""},
    {"/s /a rest /s", 1, "rest /s"},
    {"/x -y", 0, nullptr},
    {"/", 0, nullptr},
    {"-", 0, nullptr},
    {"s a", 0, nullptr},
    {"//s", 0, nullptr}, // the second slash was the looked-at byte
};

}

TEST(ParseSwitches, Table)
{
    for (const SwitchCase& c : Cases) {
        // RunState is global, so it is reset before every case and once more at the end for later
        // tests.
        RunState = RunStateRecord{};
        EXPECT_EQ(ParseSwitches(c.commandLine), 0);
        EXPECT_EQ(RunState.SilentMode, c.silent) << c.commandLine;
        // The overwrite mode always follows the silent flag: always when silent, ask otherwise.
        EXPECT_EQ(RunState.OverwriteMode, c.silent ? OverwriteAlways : OverwriteAsk) << c.commandLine;
        if (c.passThrough)
            EXPECT_STREQ(RunState.PassThroughArgs, c.passThrough) << c.commandLine;
        else
            EXPECT_EQ(RunState.PassThroughArgs, nullptr) << c.commandLine;
    }
    RunState = RunStateRecord{};
}

TEST(ParseSwitches, PassThroughPointsIntoTheCommandLine)
{
    RunState = RunStateRecord{};
    const char line[] = "/a  tail";
    ParseSwitches(line);
    // Both spaces after /a are skipped, and the pointer lands on "tail" inside the same array, not
    // on a copy.
    EXPECT_EQ(RunState.PassThroughArgs, line + 4);
    RunState = RunStateRecord{};
}
