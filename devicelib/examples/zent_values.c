/* Prints the controller's own values and those of its system modules
 * through the library's default connection; a value the device does not
 * answer prints as "-".
 *
 *   zent_values
 */
#include <zent/zent.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Checks that a controller answers, then prints its own values and walks the module numbers 0 to
   15, printing a line for each module that reports itself present. Both printing functions share
   the library's default connection and build their lines piece by piece, so a failed read costs
   one field and not the report. Only the first device type query decides the exit status. */
enum { kModules = 16 };

static const char* onOff(uint8_t v)
{
    return v ? "on" : "off";
}

static void controllerValues(void)
{
    uint32_t type = 0;
    /* Prefilled so that a read which writes nothing still leaves a printable text. */
    char name[64] = "-";
    char code[16] = "-";
    ZentGetDeviceType(&type);
    ZentGetHardwareValue(85, name, sizeof name);
    ZentGetHardwareValue(86, code, sizeof code);
    printf("controller: %s (%s), device type %u\n", name, code, type);

    char text[32];
    uint8_t celsius = 0;
    if (ZentGetTemperature(0, &celsius, 1))
        snprintf(text, sizeof text, "%u C", celsius);
    else
        snprintf(text, sizeof text, "-");
    uint8_t update = 0, factory = 0, hypervisor = 0;
    printf("  temperature %s", text);
    /* These optional parts are left out altogether when their read fails, unlike the temperature,
       which shows a dash. */
    if (ZentGetUpdateMode(&update))
        printf(", update mode %s", onOff(update));
    if (ZentGetFactoryValue(1000, &factory, 1))
        printf(", factory mode %s", onOff(factory));
    if (ZentGetFirmwareValue(37, &hypervisor, 1))
        printf(", hypervisor %s", hypervisor ? "yes" : "no");
    printf("\n");

    uint32_t watchdog0 = 0, watchdog1 = 0, serial = 0;
    /* The pair prints only when both reads succeed; a failed first read skips the second. */
    if (ZentGetWatchdogValue(0, &watchdog0, 4) && ZentGetWatchdogValue(1, &watchdog1, 4))
        printf("  watchdog values %u and %u", watchdog0, watchdog1);
    else
        printf("  watchdog values -");
    if (ZentGetUserSerialId(&serial))
        printf(", user serial id 0x%08x\n", serial);
    else
        printf(", user serial id -\n");

    char bios[64] = "-";
    if (!ZentGetFirmwareValue(21, bios, sizeof bios))
        snprintf(bios, sizeof bios, "- (%s)", strerror(errno));
    printf("  BIOS version %s\n", bios);

    static const uint32_t kSupplies[] = {3, 7, 8};
    int supplies = 0;
    for (size_t i = 0; i < sizeof kSupplies / sizeof kSupplies[0]; ++i) {
        uint32_t value = 0;
        if (!ZentGetVoltage(kSupplies[i], &value, 4))
            continue;
        /* The count picks the prefix: if 3 fails and 7 and 8 answer 12 and 5, the line reads
           "supply values 7: 12, 8: 5". */
        printf("%s %u: %u", supplies++ ? "," : "  supply values", kSupplies[i], value);
    }
    if (supplies)
        printf("\n");
}

static void moduleValues(void)
{
    int present = 0;
    printf("system modules:\n");
    for (uint8_t m = 0; m < kModules; ++m) {
        uint8_t answers = 0;
        /* A successful call is not enough: the byte it delivers must also be non-zero for the
           module to count. */
        if (!ZentGetModuleHardwareValue(1, m, 0, &answers, 1) || !answers)
            continue;
        ++present;
        /* Declared inside the loop so that each module starts from fresh defaults and cannot show
           its predecessor's values. */
        char name[32] = "", code[8] = "-", version[16] = "-", temperature[24] = "-", fan[24] = "";
        float celsius = 0;
        uint16_t rpm = 0;
        uint32_t counter = 0;
        ZentGetModuleName(m, name, sizeof name);
        ZentGetModuleFirmwareValue(1001, m, 0, code, sizeof code);
        ZentGetModuleFirmwareValue(0, m, 0, version, sizeof version);
        if (ZentGetModuleTemperatureValue(0, m, 0, &celsius, sizeof celsius))
            snprintf(temperature, sizeof temperature, "%.2f C", celsius);
        if (ZentGetModuleFanValue(0, m, 0, &rpm, sizeof rpm))
            snprintf(fan, sizeof fan, "  fan %u rpm", rpm);
        printf("  module %2u  %-22s %-4s  version %-6s temperature %-8s", m, name, code, version, temperature);
        if (ZentGetModuleStatisticsValue(0, m, 0, &counter, sizeof counter))
            printf("  counter %u", counter);
        printf("%s\n", fan);
    }
    if (!present)
        printf("  none answers\n");
}

int main(void)
{
    uint32_t type = 0;
    if (!ZentGetDeviceType(&type)) {
        fprintf(stderr, "zent_values: no controller: %s\n", strerror(errno));
        return 1;
    }
    controllerValues();
    moduleValues();
    return 0;
}
