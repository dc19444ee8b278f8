"""The watch and its parts: `watch.ModelWatch` watches a model from capture to alarm, joining the
native modules for activation capture (`instrumentor`), the association monitor (`kelvane`) and
the context feature engineer (`tolvern`)."""
