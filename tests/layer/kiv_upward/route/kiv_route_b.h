#pragma once
// A higher area's header, for the include-direction check's own test.
int kiv_route_b();
