// The higher area of the link check's test tree.
int kiv_route_planted() { return 1; }
