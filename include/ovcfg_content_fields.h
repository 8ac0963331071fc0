#pragma once
// The field tables of the request-mapping, access and logging sections, one file per kind.

#include "ovcfg_directory_fields.h"
#include "ovcfg_uri_fields.h"
#include "ovcfg_ext_fields.h"
#include "ovcfg_authent_fields.h"
#include "ovcfg_access_fields.h"
#include "ovcfg_alias_fields.h"
#include "ovcfg_dirindex_fields.h"
#include "ovcfg_logging_fields.h"
#include "ovcfg_errordocument_fields.h"
#include "ovcfg_expires_fields.h"
#include "ovcfg_headers_fields.h"
#include "ovcfg_filter_fields.h"
#include "ovcfg_userlogformat_fields.h"
