/* Lists the operator panels behind the controller through the library's
 * default connection: each remote panel with the modules that answer, their
 * versions and temperatures.
 *
 *   zent_panels
 */
#include <zent/zent.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

enum { kPanels = 16, kModules = 5 };

/* Version of a module: the firmware version of the link, converter and
 * HDBaseT modules, the revision of the others. */
static void moduleVersion(uint8_t panel, uint8_t module, char* text, size_t size)
{
    char value[16];
    if (module == 1 || module == 2 || module == 4) {
        if (ZentGetPanelModuleFirmwareValue(0, panel, module, 0, value, sizeof value)) {
            snprintf(text, size, "version %s", value);
            return;
        }
    } else if (ZentGetPanelModuleFactoryValue(8, panel, module, 0, value, sizeof value)) {
        snprintf(text, size, "revision %s", value);
        return;
    }
    snprintf(text, size, "version -");
}

int main(void)
{
    int remote = 0;
    for (uint8_t p = 0; p < kPanels; ++p) {
        uint8_t present = 0;
        if (!ZentGetPanelModuleHardwareValue(1, p, 0, 0, &present, 1)) {
            int err = errno;
            if (err == ENODEV)
                continue; /* no panel behind this number */
            if (err == EOPNOTSUPP)
                printf("panel %u: the local panel\n", p);
            else if (err == ENOLINK)
                printf("panel %u: link down\n", p);
            else
                printf("panel %u: not readable: %s\n", p, strerror(err));
            continue;
        }
        ++remote;
        printf("panel %u:\n", p);
        for (uint8_t m = 0; m < kModules; ++m) {
            if (!ZentGetPanelModuleHardwareValue(1, p, m, 0, &present, 1) || !present)
                continue;
            char name[32] = "";
            char version[32];
            char temperature[32] = "temperature -";
            float celsius = 0;
            ZentGetPanelModuleName(p, m, name, sizeof name);
            moduleVersion(p, m, version, sizeof version);
            if (ZentGetPanelModuleTemperatureValue(0, p, m, 0, &celsius, sizeof celsius))
                snprintf(temperature, sizeof temperature, "temperature %.2f C", celsius);
            printf("  module %u  %-18s %-16s %s\n", m, name, version, temperature);
        }
    }
    if (remote == 0)
        printf("no remote panels\n");
    return 0;
}
