// Which wizard pages a package shows, decided from its settings.
#pragma once

// Dialog ids of the wizard pages.
constexpr int PageWelcome = 1000;
constexpr int PageLicense = 1001;
constexpr int PageDestination = 1002;
constexpr int PagePassword = 1003;
constexpr int PageProgress = 1005;
constexpr int PageFinish = 1006;

// Bits of PresentPages: the optional pages a package has.
constexpr int PresentWelcome = 1;
constexpr int PresentLicense = 2;
constexpr int PresentPassword = 4;
constexpr int PresentDestination = 8;

// Page flag of the exterior pages (welcome and finish).
constexpr int ExteriorPage = 2;

constexpr int MaxWizardPages = 6;

struct PagePlan {
    int count;
    int dialogIds[MaxWizardPages];
    int pageFlags[MaxWizardPages];
    int presentPages;
};

// The pages of PackageSettings, in the order the wizard shows them.
PagePlan DecidePageList();
