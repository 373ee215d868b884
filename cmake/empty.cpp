// Keeps node_core non-empty while modules are added.
