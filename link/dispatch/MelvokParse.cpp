// Request handling until the register and method tables exist: every request
// is answered with the failure reply of its class, so that the runtime gets
// an answer to each request and the link stays in step.
#include "app/Melvok.h"

bool Melvok::parse(std::vector<unsigned char>& payload)
{
    reply(true, payload.empty() ? 0 : payload[0]);
    return false;
}
