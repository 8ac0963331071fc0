#pragma once
// The AUTHENT section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

// clang-format off
#define OV_AUTHENT_FIELDS(X) \
  X(Name,       STRING,  1, 32,  CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that AuthentName refers to; also the realm of Digest users.") \
  X(Type,       STRING,  1, 32,  CODE, NOF, nullptr, nullptr, CI(type, type), RROW(RK_NUM, type, "Type", "type", CR_BOTH), nullptr, "Scheme: Basic or Digest.") \
  X(UserFile,   LITERAL, 1, 256, CODE, NOF, nullptr, nullptr, CT(userfile, userfile), RTEXT(userfile, "UserFile", "userfile", CR_BOTH), nullptr, "File of users written with tralp.") \
  X(GroupFile,  LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CT(groupfile, groupfile), RNONE, nullptr, "File of groups of those users.") \
  X(AccessName, STRING,  0, 32,  CODE, NOF, nullptr, nullptr, CI(access_ind, access_ind), RREF(access_ind, "AccessName", nullptr, REF_ACCESS, CR_CON), nullptr, "ACCESS entry whose clients are admitted without a password.")
// clang-format on
