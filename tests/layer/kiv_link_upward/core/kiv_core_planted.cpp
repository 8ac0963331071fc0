// A lower area reaching up by a call: the link check must refuse the tree that puts core first.
int kiv_route_planted();  // declared by hand, defined in route

int kiv_core_planted() { return kiv_route_planted() + 1; }
