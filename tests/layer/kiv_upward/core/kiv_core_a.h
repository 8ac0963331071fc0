#pragma once
// A lower area's header, for the include-direction check's own test.
int kiv_core_a();
