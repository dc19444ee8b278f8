"""Native modules: the association monitor, activation capture, the context engineer and the
model watch that joins them."""
