#pragma once
// Rows the request-mapping tables share, in the keyword order of each of them: the node and
// virtual hosts an entry belongs to (DIRECTORY, URI, EXT and ALIAS), then the ACCESS and AUTHENT
// entries that guard it (DIRECTORY, URI and EXT). Columns and report forms as in the DIRECTORY
// table (ovcfg_directory_fields.h).

// clang-format off
#define OV_SCOPE_FIELDS(X) \
  X(NodeName,    STRING, 0, 128,  CODE, NOF, nullptr, nullptr, CX, RNONE, nullptr, "No longer needed; accepted with a note.") \
  X(VhostName,   STRING, 0, 1024, CODE, NOF, nullptr, nullptr, CI(vhost_count, vhost_count) CS(vhostno, vhostno), RVHOSTS("VhostName", "vhostname"), nullptr, "Virtual hosts the entry belongs to, comma separated; repeatable.")

#define OV_GUARD_FIELDS(X) \
  X(AccessName,  STRING, 0, 32,   CODE, NOF, nullptr, nullptr, CI(access_ind, access_ind), RREF(access_ind, "AccessName", "accessname", REF_ACCESS, CR_BOTH), nullptr, "ACCESS entry deciding which clients and methods are admitted.") \
  X(AuthentName, STRING, 0, 32,   CODE, NOF, nullptr, nullptr, CI(authent_ind, authent_ind), RREF(authent_ind, "AuthentName", "authentname", REF_AUTHENT, CR_BOTH), nullptr, "AUTHENT entry whose users are asked for.")
// clang-format on
