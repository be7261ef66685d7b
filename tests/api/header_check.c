/* The public header is plain C: this file is compiled as C11 with
 * -Wall -Werror -pedantic in every build. */
#include "api/lumora_api.h"

int lmr_header_check(void);

int lmr_header_check(void)
{
    LMRResourceDetails resource;
    LMRApplication application;
    LMRIdentityProvider provider;
    LMRResourceDetails_init(&resource);
    LMRApplication_init(&application);
    LMRIdentityProvider_init(&provider);
    resource.panoptra.resetAllowed = 1;
    application.launchUrl = 0;
    provider.discoveryUrl = 0;
    return resource.type + application.type + provider.kind;
}
