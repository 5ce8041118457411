// Request handling of the test program melvok_scripted: a request of class
// 14 throws MelvokException with byte 1 as its code; any other request is
// answered with its class and its bytes from byte 1 on.
#include "app/Melvok.h"
#include "app/MelvokException.h"

bool Melvok::parse(std::vector<unsigned char>& payload)
{
    const unsigned char cls = payload[0] & scmClassMask;
    if (cls == 14)
        throw MelvokException("scripted", payload.size() > 1 ? payload[1] : 0);
    reply(false, cls, std::vector<unsigned char>(payload.begin() + 1, payload.end()));
    return true;
}
