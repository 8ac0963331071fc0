#pragma once
// The DOMAIN section, one row per keyword in keyword order. Columns as in the VHOST table
// (ovcfg_vhost_fields.h); the api column fills the administration API's domain record from the
// image record d. Report forms: RNUM, RTXT (form QCS: quoted, on the console only when set),
// RADDR, RCUST.
// clang-format off
#define OV_DOMAIN_FIELDS(X) \
  X(Name,                   STRING,  1, 32,  CODE,     NOF,                         nullptr,     nullptr,       CT(name, name), RNONE, AS(name, d.name), nullptr, "Name of the domain the nodes of this configuration belong to.") \
  X(MaxUser,                NUMBER,  0, -1,  CODE,     NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Refused here; the connection limit is the NODE's MaxUser.") \
  X(MaxSAcall,              NUMBER,  0, -1,  OBSOLETE, NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(MaxConv_Node,           NUMBER,  0, -1,  OBSOLETE, NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(MaxConv_Server,         NUMBER,  0, -1,  OBSOLETE, NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(BlockTime,              NUMBER,  0, -1,  OBSOLETE, NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(TxTime,                 NUMBER,  0, -1,  OBSOLETE, NOF,                         nullptr,     nullptr,       CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(NLiveInq,               NUMBER,  0, -1,  NONNEG,   F(nliveinq),                 "CFL-00092", "0 = disable", CI(nliveinq, nliveinq), RNONE, AN(nliveinq, nliveinq), nullptr, "Seconds between liveness checks of the links to the domain's other nodes; 0 disables them.") \
  X(NKivChkTime,            NUMBER,  0, -1,  NONNEG,   F(nkivchkint),               "CFL-00093", "0 = disable", CI(nkivchkint, nkivchkint), RNONE, AN(nkivchktime, nkivchkint), nullptr, "Seconds between keep-alive checks of the handlers; one that does not answer is restarted; 0 disables them.") \
  X(DomainID,               NUMBER,  0, -1,  CODE,     NOF,                         nullptr,     nullptr,       CI(domain_id, domain_id), RNUM("DomainId", "domainid", domain_id), AN(domainid, domain_id), "0", "Number of the domain, 0 to 255.") \
  X(MaxSvc,                 NUMBER,  0, -1,  CODE,     NOF,                         nullptr,     nullptr,       CI(maxsvc, maxsvc), RCUST(maxsvc), AN(maxsvc, maxsvc), "512", "Most services, 1 to 65535; sizes the service table.") \
  X(NodeCPC,                NUMBER,  0, -1,  CODE,     NOF,                         nullptr,     nullptr,       CI(nodecpc, nodecpc), RNONE, AN(nodecpc, nodecpc), "1", "Connections per handler of another node of the domain, 1 to 128.") \
  X(CloudFriendWebServers,  NUMBER,  0, -1,  POSITIVE, F(cloud_friend_web_servers), "CFL-05034", nullptr,       CI(cloud_friend_web_servers, cloud_friend_web_servers), RNUM("CloudFriendWebServers(cfws)", "cloudfriendwebservers", cloud_friend_web_servers), ANONE, nullptr, "Web servers of the cloud group at start; the cloud administration server updates it.") \
  X(CloudFriendZsvServers,  NUMBER,  0, -1,  POSITIVE, F(cloud_friend_zsv_servers), "CFL-05035", nullptr,       CI(cloud_friend_zsv_servers, cloud_friend_zsv_servers), RNUM("CloudFriendZsvServers(cfzs)", "cloudfriendzsvservers", cloud_friend_zsv_servers), ANONE, nullptr, "Engine servers of the cloud group at start.") \
  X(CloudConnectionBalance, NUMBER,  0, -1,  CODE,     NOF,                         nullptr,     nullptr,       CI(cloud_connection_balance, cloud_connection_balance), RNUM("CloudConnectionBalance(ccb)", "cloudconnectionbalance", cloud_connection_balance), ANONE, "50", "Share of connections balanced across the cloud group: up to 50 keeps 50, above 50 means 100.") \
  X(CloudDasAddress,        LITERAL, 0, 256, CODE,     NOF,                         nullptr,     nullptr,       CS(cloud_das_sa, cloud_das_sa), RADDR("CloudDasAddress", "clouddasaddress", cloud_das_sa, Q), ANONE, nullptr, "Address:port of the cloud administration server the manager links to.") \
  X(CloudServiceGroupId,    LITERAL, 0, 32,  TEXT,     F(cloud_service_group_id),   nullptr,     nullptr,       CT(cloud_service_group_id, cloud_service_group_id), RTXT("CloudServiceGroupId", "cloudservicegroupid", cloud_service_group_id, QCS), ANONE, nullptr, "Service group this node registers under with the cloud administration server.") \
  X(CloudClusterId,         LITERAL, 0, 64,  TEXT,     F(cloud_cluster_id),         nullptr,     nullptr,       CT(cloud_cluster_id, cloud_cluster_id), RTXT("CloudClusterId", "cloudclusterid", cloud_cluster_id, QCS), ANONE, nullptr, "Cluster this node registers under with the cloud administration server.") \
  X(CloudProductId,         LITERAL, 0, 64,  TEXT,     F(cloud_product_id),         nullptr,     nullptr,       CT(cloud_product_id, cloud_product_id), RTXT("CloudProductId", "cloudproduct", cloud_product_id, QCS), ANONE, nullptr, "Product name this node registers with at the cloud administration server.") \
  X(CloudMasterAddress,     LITERAL, 0, 256, CODE,     NOF,                         nullptr,     nullptr,       CS(cloud_master_sa, cloud_master_sa), RADDR("CloudMasterAddress", "cloudmasteraddress", cloud_master_sa, Q), ANONE, nullptr, "Address:port of the cloud master.")
// clang-format on
