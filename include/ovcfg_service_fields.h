#pragma once
// The SERVICE section, one row per keyword in keyword order. Columns as in the VHOST table
// (ovcfg_vhost_fields.h); the api column fills the administration API's service record from the
// image record rec. Copy CX: SvrName becomes the server's number when the table is built.
// clang-format off
#define OV_SERVICE_FIELDS(X) \
  X(Name,     STRING, 1, 16,  CODE,   NOF,        nullptr,     nullptr,        CT(name, name), RNONE, ANONE, nullptr, "Name that SvcName of URI and EXT entries refers to; letters, digits and _ only.") \
  X(SvrName,  STRING, 1, 32,  TEXT,   F(svrname), nullptr,     nullptr,        CX, RCUST(server), ANONE, nullptr, "SERVER that offers the service; workerthread for the handler's own worker threads.") \
  X(Priority, NUMBER, 0, -1,  CODE,   F(priority), nullptr,     nullptr,        CI(priority, priority), RROW(RK_NUM, priority, "Priority(pr)", "priority", CR_BOTH), AN(priority, priority), "50", "Place of its requests in the server's queue, 0 to 100.") \
  X(SvcTime,  NUMBER, 0, -1,  NONNEG, F(svctime), "CFL-00197", "0 = no limit", CI(svctime, svctime), RCUST(svctime), AN(svctime, svctime), "0", "Seconds a request of the service may take; 0 is no limit.") \
  X(Routing,  STRING, 0, 256, CODE,   NOF,        nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Not supported; refused.") \
  X(AutoTran, YESNO,  0, -1,  CODE,   NOF,        nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Not supported; refused.")
// clang-format on
