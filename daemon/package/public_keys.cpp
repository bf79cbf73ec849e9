/*
 * Holds the two built-in key blobs as base64 text, one of which is decoded for a check when the
 * matching setting is empty. The header has to stay included: a const pointer at namespace scope
 * is local to its source file unless an extern declaration comes first, and the linker would then
 * not find the keys. Both are constant-initialized, so static initializers elsewhere may use them.
 */
#include "daemon/package/public_keys.h"

namespace daemon_impl {

// Key blobs in base64: 16-bit big-endian length 512, the modulus, 16-bit
// big-endian length 3, the exponent 65537. Only the public halves exist in
// this tree.
const char* const production_key_base64 =
    "AgDIgiB21+XxyidctlzI5sl2GBqz4QCxqFKfh3vxzhvxRLtK9QvE8Hs/18haTaStzNxqcQbL6FUeH/SBbTAJvLE5"
    "yGQDAIm1nz1iJCypELRG15FrG43UTtO4MEXnHtSLbdZ3PBFW5Sg3qQALSt6M/l0Nj83Oh5dEMim5cT9R/ZzGFCnl"
    "0PmtYeNORnBwq0UJZr2NtREQKhvmaUv/XaeHJ9mN9dJn0CiUeHUG06lrwHl/GyQNkSyLDMPtDZMtfJVoKVjamERf"
    "MnsUbGGd+6X/dryBMdWjV37fFXkPBud9L7drF5wVc2b1jy5ssA69h9agP50wLAxb5u5WlrpHRxI8fq3J2jAmZL3b"
    "s074Z9vsFNkEIQM9edY8nNXlxMAyhgM3EgIWmFZI3IOMaJ9JhvYPmUY+v4ZLLBnkufS3uRyb0MSNInI7AsicKHqE"
    "M38v2HWETd2h7M2VOnlewgXU/XdZJ2+K9HlQFoR3TWwj1ODXEdfahONpokmYrsRNMa66lzQPJOu7qwSi8siXv1Ed"
    "RFEAk7BLdm+L0yaF83iKLkp69f2T0vMyr3E49Xv7lkATsNakcK9dwZlT6PDUrZy3pQJ/H2Gtmjc0bbHv7Z6Y/nKE"
    "LoFaMzBVW48d4F0kNTN0Uu+poCydUk3CM/c40sIysz0AVnH5jhpC9S7GUY7UQdxmPM/ADQADAQAB";

// The quoted pieces join into one string with nothing between them, so a replaced key may be
// wrapped anywhere, but no piece may be lost or reordered.
const char* const development_key_base64 =
    "AgDEOH8kK2KZ1xpQnra+aTUyov9W8eTtwS6diaw9M7oBlf6rcflwn+pC4cW8QhrHSciiLiCOOKktptJuHsEBmtd9"
    "KhOHtZ+nOsd/0vymfz9bGdk2mJVR851OtoAo0i2YtnnsCXRPiMgKiyxiTcocEjTTw2WQvMUDMouOTEiG8La2CZZa"
    "AzCB3/g5h78sblB/BS2cslpbxq7CaSzWMVXh/DAxcaSdhMIsZe0m6zNuWiW2IOFMEv3fYkVaNwVS4PjubEZeOixU"
    "kbv0HZ1hhAzlDWBOgvyFUGp/u6uymSrn+bLzzdQCZZ/nX8VQnOpWOTyLzipCsrL2KuPaqmO049LodWLTcvoPy05Y"
    "/UHZKygC6Zj3K+emRUU2/vQVPsojw3aB03+HApHSUVPepCLPM7zAWdacyapNa42dG8/ZPnyu9svMXzXVPqfxnU8y"
    "PBbKXdKo1RluIO4XXw+b61dkEkmHgNHruzSPfyxWMJ1O+z8A3M4W5dsgq5gBioY0kDNfaUViAs/cOKsKSK7BWW7h"
    "5qwZcq1awKyCd1AX8ob9nX5bsgqe+Og9Zm/6aylE3jVE33z/He2Sv5h3DjuRAiSXYKZvnHOGxtuE0rJvs0sF3ZYU"
    "ZXE+7Fpsz1yvhDDM56VQ3BQogr+YCEwejYmGTN2+1sFbpv2MNZn+iICXMcb+IXnyaPob0QADAQAB";

} // namespace daemon_impl
