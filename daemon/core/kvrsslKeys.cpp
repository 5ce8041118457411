// The daemon's key pair for stored passwords. The private half is kept only
// scrambled (see kvrsslEncryptRSAKey).
#include "core/kvrsslInternal.h"

namespace kvrssl {

// kvrsslEncrypt parses this text on each call, through a memory BIO that takes its length from the
// terminating zero. It must stay the partner of the private key below: if only one is replaced,
// kvrsslDecrypt can no longer read what kvrsslEncrypt writes. The extern declaration in the header
// gives this const array external linkage.
const char kPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC8ZemAfRI35J28u7qdSRzMwmP8\n"
    "TgwJKFhH1zCv23WAbCGgauFRjPIyMgBU7chGK6rVfh7ngXV2On2JhpKcnMr2LzxI\n"
    "+mGYOYHUGMZDIEcbjve8p9XdLLI1w+qeo6bVK2ujNhv/IF0Nqkxd1YGCM0r/O+WE\n"
    "98PjOLHqrhVjEm12/wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// The adjacent literals join into one string without line breaks, whose length must be a multiple
// of 4 or decodeBase64 returns nothing. The single "=" at the end makes decodedLength drop one
// byte. unscramble works from the end to the start, so one wrong byte also spoils those before it;
// replace the text only as a whole, with output of kvrsslEncryptRSAKey.
const char kScrambledPrivateKey[] =
    "//////iQ8f2R+P6Nnu39j+Dk6uia7vGUi+P/////uNj/++T19+b89PX/2vbtyZ2E98DY0+TL+YWHgLL1ub3I6tf+xcjC5ZOX"
    "78z+wtHyht/GtLvKm/7c6fve+d/M66frxZ/P5tXL6NqrndD0gvPbu/HPpqDA9pvx3oKHo+fd18Tc8r/AyYHO/bmd4dXp6eLu"
    "9e3h6PPy/tnj96LstrfDnrmR+v+5h6Wj9eurpuLLuIbb4OHZmaaJ8MCB7OWq4+GX8fu9gp+ig5uD7Zf+2sX7/PzGweXQw6PX"
    "4vzBp/ry7++3/NG0+dfA9qHlgYDnp9zm6ufe1OTI2O+ynOXT4uChgsXinOfRmsPV+eL57Kb13YfbxcnbsuDCvvH6//yMiuDB"
    "8fqGmPHG5uu9zIWSx7z73Obk8vvT4b6D8f71vr/8/+3NxJ+hw/rE+8rd5trU34rN873g3cD328q95NS1gunApPXEnfCKscO/"
    "rdbGs8DF1dun2POK9ODu3ffwrPSX+aPM+IHU2f+PlYnVivLnnKujm8j618z/7YvquuTY2fPK/O369YWCpbqkxfmM54yv4eXs"
    "4fvC4fLI8fer8MWcqfP9huDf8s3K1piduYPl45/A+6n0/MH/hZ7D4tLZy+mu3vWty/LZxoPE5sOK4uTJkMPVh/vRycadnoOL"
    "6d/A2cntx8vAxe7f38fz9tzE+O/Xy8b/5fCMn+fK29mJotDy2umoyO3mwJHDx8SZ5Jbc3a3ZgofJvp3uqLDIooj72oLy9c3+"
    "upDP5b7V7JbCw/z33vGDqPT29dz00PH35OXK99DtwMX85+bkvZiP8e+gsMLWjMHm/IKt+9D+/eCR9IGM/6WA0sy86c3a+O/i"
    "5eahgPjYxcGB/8uOvbvf4Pfbh63T8a/zg+KMmOztzPaEjfPUr5He2sr2+sDV+L3V86XA8+7W3P6An7TIzI3L9I+L/MHxx9bW"
    "68rTyerB5OGkyu2En5jo7KKUj97MvPTXpsvSlt3y1/np9Z3l+7jc/ujhqI3f+ujt+4j6pc3G/dHNxvfy5sbF7o7t7LWOz9af"
    "28/H4c/g89zA/6ejlL/u8encx4fshOrBwuCinZzb9pr2y+X1+OHP7drBwturzqX44cHfzM3m/6Pzs/jBrMLI+v/Y//+X//X0"
    "jZvt/o+e5P3o4O7qlJrj8f+L///Y/wo=";

} // namespace kvrssl
