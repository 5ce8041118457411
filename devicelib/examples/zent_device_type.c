/* Reads the controller's device id register (40) and the device type through
 * the library's default connection.
 *
 *   zent_device_type
 */
#include <zent/zent.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    uint8_t id = 0;
    uint32_t type = 0;
    if (!ZentReadVloxRegister(40, &id, 1)) {
        int err = errno;
        fprintf(stderr, "zent_device_type: reading register 40 failed: %s (last error %u)\n", strerror(err),
                ZentGetLastError());
        return 1;
    }
    if (!ZentGetDeviceType(&type)) {
        fprintf(stderr, "zent_device_type: no device type: %s\n", strerror(errno));
        return 1;
    }
    printf("device id register 40: 0x%02x\n", id);
    printf("device type: %u\n", type);
    return 0;
}
