/*
 * Table-driven test of DecidePageList. Each case fills the global PackageSettings through its
 * settings callback and asks for a page plan. It then checks three things: the dialog ids in
 * order, the presentPages bitmask, and the flag of each page, where only the welcome and finish
 * pages carry ExteriorPage. ReleasePackageSettings runs after every case, so a case sees only the
 * settings it set itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "startup/package_format.h"
#include "startup/package_header.h"
#include "startup/page_list.h"

namespace {

// Gives back a malloc'd copy of the text, so the settings hold their own strings, and
// ReleasePackageSettings is called to release them after each case.
char* Owned(const char* text)
{
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

// settings is a captureless lambda turned into a plain function pointer; pages lists the expected
// dialog ids in order; presentPages is the expected Present bitmask, 0 when no optional page is
// shown.
struct PageCase {
    const char* name;
    void (*settings)();
    std::vector<int> pages;
    int presentPages;
};

const PageCase Cases[] = {
    {"no optional pages: progress and finish", [] {}, {PageProgress, PageFinish}, 0},
    {"a command drops the finish page", [] { PackageSettings.Command = Owned("setup.exe"); }, {PageProgress}, 0},
    {"every page, password before destination",
     [] {
         // All four optional texts are set, and the expected order puts the password page before
         // the destination page.
         PackageSettings.WelcomeText = Owned("hi");
         PackageSettings.LicenseText = Owned("terms");
         PackageSettings.PasswordDigestText = Owned("1234");
         PackageSettings.DestinationDir = Owned("C:\\App");
     },
     {PageWelcome, PageLicense, PagePassword, PageDestination, PageProgress, PageFinish},
     PresentWelcome | PresentLicense | PresentPassword | PresentDestination},
    {"a welcome cue asks for the welcome page", [] { PackageSettings.WelcomeCue17 = Owned(""); },
     {PageWelcome, PageProgress, PageFinish}, PresentWelcome},
    {"SkipWelcome leaves the welcome page out",
     [] {
         PackageSettings.WelcomeText = Owned("hi");
         PackageSettings.LicenseText = Owned("terms");
         // Options is assigned, not or-ed, so SkipWelcome is the only option here, and the welcome
         // text is present yet its page is left out.
         PackageSettings.Options = SkipWelcome;
     },
     {PageLicense, PageProgress, PageFinish}, PresentLicense},
    {"KeepFolderTree alone does not skip the welcome page",
     [] {
         // An empty cue string still requests the welcome page, because KeepFolderTree does not
         // act as a skip.
         PackageSettings.WelcomeCue3 = Owned("");
         PackageSettings.Options = KeepFolderTree;
     },
     {PageWelcome, PageProgress, PageFinish}, PresentWelcome},
};

}

TEST(PageList, Table)
{
    for (const PageCase& c : Cases) {
        c.settings();
        const PagePlan plan = DecidePageList();
        // The plan's dialogIds array holds count entries, which are copied into a vector so the
        // whole sequence compares against the case in one check.
        EXPECT_EQ(std::vector<int>(plan.dialogIds, plan.dialogIds + plan.count), c.pages) << c.name;
        EXPECT_EQ(plan.presentPages, c.presentPages) << c.name;
        for (int i = 0; i < plan.count; ++i) {
            // Welcome and finish are the exterior pages; every other page must have flags of
            // exactly 0.
            const bool exterior = plan.dialogIds[i] == PageWelcome || plan.dialogIds[i] == PageFinish;
            EXPECT_EQ(plan.pageFlags[i], exterior ? ExteriorPage : 0) << c.name;
        }
        // Releasing here resets the settings, so strings and options from one case never leak into
        // the next.
        ReleasePackageSettings();
    }
}
