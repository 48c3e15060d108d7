"""A local double of the password-manager service, for end-to-end tests and the demo."""
