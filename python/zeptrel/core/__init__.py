"""Native modules: the association monitor, activation capture and the context engineer."""
