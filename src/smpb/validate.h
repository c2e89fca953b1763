// The fixed errors of the validation rules; compare with core::Error::Is.
#pragma once

#include "core/error.h"

namespace synthetic_monitoring {

// Declares named error objects that calling code can test for without matching message text. These
// are extern declarations and reserve no storage: one source file has to define each name, and
// every includer then refers to that same object. A name added here without a definition still
// compiles, but fails to link once something uses it. The objects are independent of each other,
// so their order carries no meaning.
extern const core::Sentinel ErrInvalidTenantId;
extern const core::Sentinel ErrInvalidCheckProbes;
extern const core::Sentinel ErrInvalidCheckTarget;
extern const core::Sentinel ErrInvalidCheckJob;
extern const core::Sentinel ErrInvalidCheckFrequency;
extern const core::Sentinel ErrInvalidCheckTimeout;
extern const core::Sentinel ErrInvalidCheckSettings;
extern const core::Sentinel ErrInvalidTargetValue;
// A distinct object from ErrInvalidLabelName, so code that wants to catch both repeated and
// malformed names has to test for both.
extern const core::Sentinel ErrDuplicateLabelName;
extern const core::Sentinel ErrInvalidLabelName;
extern const core::Sentinel ErrInvalidLabelValue;
extern const core::Sentinel ErrInvalidDnsName;
extern const core::Sentinel ErrInvalidPingHostname;
extern const core::Sentinel ErrInvalidTracerouteHostname;
extern const core::Sentinel ErrInvalidPingPayloadSize;
extern const core::Sentinel ErrInvalidPingPacketCount;
extern const core::Sentinel ErrInvalidHttpHeaders;
extern const core::Sentinel ErrInvalidProxyUrl;
extern const core::Sentinel ErrInvalidProxySettings;
extern const core::Sentinel ErrInvalidHttpProxyConnectHeaders;
// Four separate errors cover body or header combined with matches or not matches, so the error
// alone identifies the setting concerned.
extern const core::Sentinel ErrInvalidHttpFailIfBodyMatchesRegexp;
extern const core::Sentinel ErrInvalidHttpFailIfBodyNotMatchesRegexp;
extern const core::Sentinel ErrInvalidHttpFailIfHeaderMatchesRegexp;
extern const core::Sentinel ErrInvalidHttpFailIfHeaderNotMatchesRegexp;
extern const core::Sentinel ErrInvalidDnsServer;
extern const core::Sentinel ErrInvalidDnsPort;
extern const core::Sentinel ErrInvalidLoadixScript;
extern const core::Sentinel ErrInvalidMultiHttpTargets;
extern const core::Sentinel ErrTooManyMultiHttpTargets;
extern const core::Sentinel ErrTooManyMultiHttpAssertions;
extern const core::Sentinel ErrTooManyMultiHttpVariables;
extern const core::Sentinel ErrMultiHttpVariableNamesNotUnique;
extern const core::Sentinel ErrInvalidHttpMethodValue;
extern const core::Sentinel ErrInvalidQueryFieldName;
extern const core::Sentinel ErrInvalidHttpRequestBodyContentType;
extern const core::Sentinel ErrInvalidMultiHttpAssertion;
extern const core::Sentinel ErrMultiHttpAssertionMissingValue;
extern const core::Sentinel ErrMultiHttpAssertionExpressionNotAllowed;
extern const core::Sentinel ErrInvalidMultiHttpVariable;
extern const core::Sentinel ErrInvalidProbeName;
extern const core::Sentinel ErrTooManyProbeLabels;
extern const core::Sentinel ErrInvalidProbeLatitude;
extern const core::Sentinel ErrInvalidProbeLongitude;
extern const core::Sentinel ErrInvalidHostname;
extern const core::Sentinel ErrInvalidPort;
extern const core::Sentinel ErrInvalidHttpUrl;
// Kept apart from ErrHttpUrlContainsUsername, so a caller interested in any credentials in a URL
// has to test for the two of them.
extern const core::Sentinel ErrHttpUrlContainsUsernameAndPassword;
extern const core::Sentinel ErrHttpUrlContainsUsername;

}  // namespace synthetic_monitoring
