/*
 * Builds the wizard's page plan from PackageSettings: optional welcome, license, password and
 * destination pages in that order, then the progress page and, when no command runs, a finish
 * page.
 */
#include "startup/page_list.h"

#include "startup/package_format.h"
#include "startup/package_header.h"

namespace {

bool WantsWelcomePage()
{
    const PackageSettingsRecord& s = PackageSettings;
    const bool asked = s.WelcomeText || s.WelcomeCue3 || s.WelcomeCue10 || s.WelcomeCue6 ||
                       s.WelcomeCue11 || s.WelcomeCue5 || s.WelcomeCue17;
    return asked && !(s.Options & SkipWelcome);
}

// No bounds check: the six possible AddPage calls exactly fill MaxWizardPages.
void AddPage(PagePlan& plan, int dialogId, int pageFlags, int presentBit)
{
    plan.dialogIds[plan.count] = dialogId;
    plan.pageFlags[plan.count] = pageFlags;
    plan.presentPages |= presentBit;
    ++plan.count;
}

}

PagePlan DecidePageList()
{
    const PackageSettingsRecord& s = PackageSettings;
    PagePlan plan{};
    if (WantsWelcomePage())
        AddPage(plan, PageWelcome, ExteriorPage, PresentWelcome);
    if (s.LicenseText)
        AddPage(plan, PageLicense, 0, PresentLicense);
    if (s.PasswordDigestText)
        AddPage(plan, PagePassword, 0, PresentPassword);
    if (s.DestinationDir)
        AddPage(plan, PageDestination, 0, PresentDestination);
    AddPage(plan, PageProgress, 0, 0);
    // Example: license text plus a command gives two pages, license and progress, and presentPages
    // 2.
    if (!s.Command)
        AddPage(plan, PageFinish, ExteriorPage, 0);
    return plan;
}
