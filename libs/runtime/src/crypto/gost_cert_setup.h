// The load-time step of the certificates.
#pragma once

namespace runtime::security::cert_detail {

// Registers the object of the private-key UUID extension and keeps its number in
// NID_id_Cert_PKey_UUID; BUG_exception "unable to register Cert Ext Private Key OID because of
// ..." on failure.
void register_uuid_extension();

}  // namespace runtime::security::cert_detail
