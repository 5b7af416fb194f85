// placeholder until the first dialog lands
