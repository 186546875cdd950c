-- Runs on the chat messages the browser polls for. This default leaves it unchanged.
return text
