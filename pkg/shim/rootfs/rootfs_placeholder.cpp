// Replaced by the runtime backends.
