-- The contact book: one row per chat address that has written to the
-- account; telefono is the row's identity. The service inserts and updates
-- rows: its account needs SELECT, INSERT and UPDATE on this table (the
-- server asks for SELECT on the columns an ON DUPLICATE KEY UPDATE sets).
CREATE TABLE IF NOT EXISTS contactos (
  id        BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  nombre    VARCHAR(255) NOT NULL DEFAULT '',   -- the sender's push name
  telefono  VARCHAR(255) NOT NULL,              -- the full chat address, user@server
  avatar    VARCHAR(320) NOT NULL DEFAULT '',   -- file name under downloads/images/
  last_seen DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY telefono (telefono)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
