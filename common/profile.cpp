// placeholder, replaced by the profile readers
